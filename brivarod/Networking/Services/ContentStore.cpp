#include "Networking/Services/ContentStore.h"
