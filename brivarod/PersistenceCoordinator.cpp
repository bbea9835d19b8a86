#include "PersistenceCoordinator.h"
