// The list service's test set-up under the name that the web side's tests
// include.
#pragma once

#include "support/list_fixture.h"
