#include "Networking/UrlSession.h"
