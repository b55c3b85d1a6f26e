#pragma once
// The area tags every log line carries; they live with the log facility so that every layer
// names its area with the same constant.
#include "platform/runtime/LogTags.h"
