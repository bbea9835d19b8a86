#include "Networking/Services/NetworkServices.h"
