#include "Uploadable.h"
