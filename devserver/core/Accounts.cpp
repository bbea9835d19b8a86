// Placeholder; the core replaces it.
#include "Service.h"
