// The application's window icon, used by every window that sets none of its own.
//
// A program that carries the icon group "MAINICON" in its resource table gets
// it as the application's icon when the application object is created (see
// TApplication). Threads: the GUI thread only, once the QApplication exists.
#pragma once

#include "platform/rtl/Resources.h"

namespace quorvel::vcl {

// Makes the images of icon group `name` in `table` the application's icon
// (PNG images and bitmap images alike). False, and the icon unchanged, when
// the table holds no such group or none of its images can be read; a
// malformed group is no error here, as a window without an icon still works.
bool LoadApplicationIcon(const rtl::TResourceTable& table, const rtl::TResourceId& name);

}  // namespace quorvel::vcl
