#include "platform/metrics/metrics.h"
