#include "UploadContext.h"
