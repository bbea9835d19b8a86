#include "UploadErrors.h"
