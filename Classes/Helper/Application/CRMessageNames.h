#pragma once

// Every message and observed-property name of the helper, in one place.

namespace CRMessageNames {

// Between the helper and the settings program (distributed notifications).
// The object is always empty; a payload is named where there is one.
inline constexpr const char* kHelperShouldQuit = "crambleHelperShouldQuit";
inline constexpr const char* kHelperShouldCheckForUpdates = "crambleHelperShouldCheckForUpdates";
inline constexpr const char* kHelperEnableUpdates = "crambleHelperEnableUpdates";
inline constexpr const char* kHelperDisableUpdates = "crambleHelperDisableUpdates";
inline constexpr const char* kVisible = "com.brisvalenton.cramble.visible";
inline constexpr const char* kActive = "com.brisvalenton.cramble.active";
inline constexpr const char* kIgnoreSystemLoad = "com.brisvalenton.cramble.ignoreSystemLoad";
inline constexpr const char* kVersion = "com.brisvalenton.cramble.version";  // "version": string
inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kFolders = "com.brisvalenton.cramble.folders";  // two lists of paths
inline constexpr const char* kFoldersToAddKey = "foldersToAdd";
inline constexpr const char* kFoldersToRemoveKey = "foldersToRemove";
// true: the removed folders' files stay compressed (`folders remove
// --keep-compressed`); otherwise the helper expands them.
inline constexpr const char* kKeepCompressedKey = "keepCompressed";
inline constexpr const char* kExcludedPaths = "com.brisvalenton.cramble.excludedPaths";
inline constexpr const char* kExcludedExtensions = "com.brisvalenton.cramble.excludedExtensions";
inline constexpr const char* kRestartingAfterUpdate = "crambleRestartingAfterUpdate";
inline constexpr const char* kQuit = "com.brisvalenton.cramble.quit";
inline constexpr const char* kSavingsChanged = "crambleSavingsChanged";
inline constexpr const char* kShowHistory = "showHistory";
inline constexpr const char* kHelperShouldKeepAlive = "crambleHelperShouldKeepAlive";

// Inside the helper (local notification centre).
inline constexpr const char* kAnalysisStarted = "analysisStarted";
inline constexpr const char* kAnalysisEnded = "analysisEnded";
inline constexpr const char* kCompressionStarted = "compressionStarted";
inline constexpr const char* kCompressionEnded = "compressionEnded";
// Object: the compressor. "path": the file; "errorCode": only when there was an error.
inline constexpr const char* kFileCompressed = "CRFileCompressedNotification";
inline constexpr const char* kPathKey = "path";
inline constexpr const char* kErrorCodeKey = "errorCode";

// Observed properties (Qt properties with a change signal of the same name + "Changed").
inline constexpr const char* kWatchPathsProperty = "watchPaths";
inline constexpr const char* kAnalyzersCountProperty = "analyzersCount";
inline constexpr const char* kTotalSavingsProperty = "totalSavings";
inline constexpr const char* kLastSignalReceivedProperty = "lastSignalReceived";
inline constexpr const char* kCompressorPausedProperty = "compressorPaused";
inline constexpr const char* kShouldQuitProperty = "shouldQuit";
inline constexpr const char* kPausedProperty = "paused";

}  // namespace CRMessageNames
