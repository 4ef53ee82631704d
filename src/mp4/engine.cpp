#include "mp4/engine.h"
