// The run-time library's exception classes.
//
// Exception is the root of every error the system raises on purpose: it holds
// its message as native text and the code address at which it was raised
// (taken when it is constructed). Any other thrown object is "a raised object
// that is not an Exception". Descendants live with the layer that raises them;
// the ones every layer shares are declared here.
//
// Exceptions are copied when thrown; an inner exception (a chain raised by
// RaiseOuterException) is shared between the copies.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

class Exception : public std::exception {
 public:
  // Records the caller's code address as the raise address.
  __attribute__((noinline)) explicit Exception(NativeString message);
  ~Exception() override;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  const NativeString& Message() const { return message_; }
  void SetMessage(NativeString message);
  // The code address at which the exception was raised.
  void* ExceptAddr() const { return address_; }
  void SetExceptAddr(void* address) { address_ = address; }
  // The exception this one was raised while handling, or null.
  const Exception* InnerException() const { return inner_.get(); }
  void SetInnerException(std::shared_ptr<const Exception> inner) { inner_ = std::move(inner); }
  // The innermost exception of the chain (this one when there is no chain).
  const Exception& BaseException() const;

  virtual const char* ClassName() const { return "Exception"; }
  // True when this object is of class `name` or descends from it.
  virtual bool InheritsFrom(std::string_view name) const { return name == "Exception"; }
  // The message as UTF-8.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  NativeString message_;
  std::string what_;
  void* address_;
  std::shared_ptr<const Exception> inner_;
};

// Declares a descendant with the constructors of its base and its class name;
// any further members follow the base's name.
#define QUORVEL_DECLARE_EXCEPTION(Name, Base, ...)            \
  class Name : public Base {                                  \
   public:                                                    \
    using Base::Base;                                         \
    const char* ClassName() const override { return #Name; }  \
    bool InheritsFrom(std::string_view name) const override { \
      return name == #Name || Base::InheritsFrom(name);       \
    }                                                         \
    __VA_ARGS__                                               \
  }

// A descendant that carries an error code beside its message.
#define QUORVEL_DECLARE_CODED_EXCEPTION(Name, Base)         \
  QUORVEL_DECLARE_EXCEPTION(                                \
      Name, Base, Name(NativeString message, int errorCode) \
      : Base(std::move(message)), ErrorCode(errorCode) {} int ErrorCode = 0;)

QUORVEL_DECLARE_EXCEPTION(EAbort, Exception);
QUORVEL_DECLARE_EXCEPTION(EAbstractError, Exception);
QUORVEL_DECLARE_EXCEPTION(EConvertError, Exception);
QUORVEL_DECLARE_EXCEPTION(EOutOfMemory, Exception);

// An I/O error with its result code (105: file not open for output, else errno).
QUORVEL_DECLARE_CODED_EXCEPTION(EInOutError, Exception);

// A failed operating-system call, with its error number.
QUORVEL_DECLARE_CODED_EXCEPTION(EOSError, Exception);

// The system's text for an errno value, with blanks, line breaks and full stops
// at its end removed.
NativeString SysErrorMessage(int errorCode);
// EOSError for errno value `errorCode`: "System Error.  Code: %d.\r\n%s%s", or
// "A call to an OS function failed" when the code is 0.
[[noreturn]] void RaiseLastOSError(int errorCode);
EOSError MakeOSError(int errorCode);

}  // namespace quorvel::rtl
