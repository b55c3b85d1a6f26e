#pragma once
// The twelve H.264 profile-level names a video streaming configuration may carry, with the
// text values the configurations and records carry. The identifiers are the phone platform's
// (AVVideoProfileLevelH264...), kept so configurations written for it read the same; here
// each selects an x264 profile (baseline, main, high) and level (3.0 ... 4.1, or AutoLevel:
// x264 picks the level from the size, rate and bitrate), and validation reads each one's
// size, bitrate and frame-rate limits.
inline constexpr char AVVideoProfileLevelH264Baseline30[] = "H264_Baseline_3_0";
inline constexpr char AVVideoProfileLevelH264Baseline31[] = "H264_Baseline_3_1";
inline constexpr char AVVideoProfileLevelH264Baseline41[] = "H264_Baseline_4_1";
inline constexpr char AVVideoProfileLevelH264BaselineAutoLevel[] = "H264_Baseline_AutoLevel";
inline constexpr char AVVideoProfileLevelH264Main30[] = "H264_Main_3_0";
inline constexpr char AVVideoProfileLevelH264Main31[] = "H264_Main_3_1";
inline constexpr char AVVideoProfileLevelH264Main32[] = "H264_Main_3_2";
inline constexpr char AVVideoProfileLevelH264Main41[] = "H264_Main_4_1";
inline constexpr char AVVideoProfileLevelH264MainAutoLevel[] = "H264_Main_AutoLevel";
inline constexpr char AVVideoProfileLevelH264High40[] = "H264_High_4_0";
inline constexpr char AVVideoProfileLevelH264High41[] = "H264_High_4_1";
inline constexpr char AVVideoProfileLevelH264HighAutoLevel[] = "H264_High_AutoLevel";
