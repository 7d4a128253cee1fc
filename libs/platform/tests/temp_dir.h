// The shared temporary-folder helper of the test suites.
#pragma once
#include "velbrook/testing/temp_dir.h"
