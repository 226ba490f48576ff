// Linked into every test program: before any test runs, the process's state
// folder (XDG_STATE_HOME, where URL reservations are kept) becomes a fresh
// temporary folder of its own, so no test reads or writes the user's state and
// no two test processes see each other's. The folder goes when the process
// that made it ends; forked children leave it to their parent, and a copy of
// the program that a death test starts uses its parent's folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Names the folder this helper made, for the copies of the program it starts.
constexpr const char* kMarker = "QUORVEL_TEST_PRIVATE_STATE";

struct TPrivateState {
  std::string dir;
  pid_t owner = getpid();

  TPrivateState() {
    const char* inherited = std::getenv(kMarker);
    const char* state = std::getenv("XDG_STATE_HOME");
    if (inherited && state && std::string(inherited) == state &&
        std::filesystem::is_directory(state))
      return;
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quorvel-test-state-XXXXXX";
    if (mkdtemp(templ.data())) dir = templ;
    setenv(kMarker, dir.c_str(), 1);
    // Without a folder of its own a test must fail, not fall back to the home folder.
    setenv("XDG_STATE_HOME", dir.empty() ? "/nonexistent/quorvel-test-state" : dir.c_str(), 1);
  }
  ~TPrivateState() {
    if (dir.empty() || getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const TPrivateState gPrivateState;

}  // namespace
