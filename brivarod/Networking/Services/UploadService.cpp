#include "Networking/Services/UploadService.h"
