#pragma once
// Everything the core's tests share, for those that use most of it.
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/loop.h"
#include "support/sockets.h"
#include "support/two_devices.h"
