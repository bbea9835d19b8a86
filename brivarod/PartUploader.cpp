#include "PartUploader.h"
