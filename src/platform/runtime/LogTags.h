#pragma once
// The area tags every log line carries (RVLogWarn(kRVLogTagNetwork, ...)). One constant per
// area, shared by every file that logs there.

inline constexpr const char* kRVLogTagCapture = "Rova-Capture";
inline constexpr const char* kRVLogTagProcessing = "Rova-Processing";
inline constexpr const char* kRVLogTagEncode = "Rova-Encode";
inline constexpr const char* kRVLogTagRender = "Rova-Render";
inline constexpr const char* kRVLogTagNetwork = "Rova-Network";
inline constexpr const char* kRVLogTagStat = "Rova-Stat";
inline constexpr const char* kRVLogTagStreaming = "Rova-Streaming";
inline constexpr const char* kRVLogTagInterface = "Rova-Interface";
inline constexpr const char* kRVLogTagParams = "Rova-Params";
inline constexpr const char* kRVLogTagUtils = "Rova-Utils";
