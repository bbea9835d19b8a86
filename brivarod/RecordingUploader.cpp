#include "RecordingUploader.h"
