#include "FileUploader.h"
