// Keeps the support library non-empty even before other helpers exist.
#include "wait_for.h"
