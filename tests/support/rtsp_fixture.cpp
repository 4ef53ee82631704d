#include "support/rtsp_fixture.h"
