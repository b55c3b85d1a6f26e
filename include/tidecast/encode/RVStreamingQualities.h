#pragma once
// Exported quality keys that select a video or audio streaming preset, and the audio
// channel ids under which audio may be pushed. Compared by text, never by identity.
inline constexpr char kRVVideoStreamingQualityLow1[] = "rova.video.streaming.quality.low1";
inline constexpr char kRVVideoStreamingQualityLow2[] = "rova.video.streaming.quality.low2";
inline constexpr char kRVVideoStreamingQualityLow3[] = "rova.video.streaming.quality.low3";
inline constexpr char kRVVideoStreamingQualityMedium1[] = "rova.video.streaming.quality.medium1";
inline constexpr char kRVVideoStreamingQualityMedium2[] = "rova.video.streaming.quality.medium2";
inline constexpr char kRVVideoStreamingQualityMedium3[] = "rova.video.streaming.quality.medium3";
inline constexpr char kRVVideoStreamingQualityHigh1[] = "rova.video.streaming.quality.high1";
inline constexpr char kRVVideoStreamingQualityHigh2[] = "rova.video.streaming.quality.high2";
inline constexpr char kRVVideoStreamingQualityHigh3[] = "rova.video.streaming.quality.high3";

inline constexpr char kRVAudioStreamingQualityHigh1[] = "rova.audio.streaming.quality.high1";
inline constexpr char kRVAudioStreamingQualityHigh2[] = "rova.audio.streaming.quality.high2";
inline constexpr char kRVAudioStreamingQualityHigh3[] = "rova.audio.streaming.quality.high3";

inline constexpr char kRVAudioChannelDefault[] = "rova.streaming.audio.channel.default";
inline constexpr char kRVAudioChannelApp[] = "rova.streaming.audio.channel.app";
inline constexpr char kRVAudioChannelMic[] = "rova.streaming.audio.channel.mic";
