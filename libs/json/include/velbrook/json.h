// The whole JSON layer: values, the pull reader, the writer and records.
#pragma once

#include "velbrook/json/reader.h"
#include "velbrook/json/record.h"
#include "velbrook/json/value.h"
#include "velbrook/json/writer.h"
