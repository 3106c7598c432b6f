#include "app/run.h"

namespace lumra::app {
int run(int, char**) { return 0; }
}  // namespace lumra::app
