// What tests of the operator interface may use beside its face.
#pragma once

// The next refreshStatus redraws whatever second it is.
void refreshStatusAtOnce();
