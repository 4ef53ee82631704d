#include "mp4/streamer.h"
