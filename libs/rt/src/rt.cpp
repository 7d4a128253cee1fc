// Builds every header of the layer at least once with the library's flags.
#include <velbrook/rt/rt.h>
