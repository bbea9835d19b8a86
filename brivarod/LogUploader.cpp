#include "LogUploader.h"
