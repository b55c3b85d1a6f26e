#include "platform/capture/CaptureSession.h"
