#include "UploadLimiter.h"
