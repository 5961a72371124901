#include "transport/tunnel_policy.h"

#include <iterator>

#include "RiDizIvo.h"
#include "p2p_api_common.h"
#include "transport/p2p_tun.h"
#include "transport/tunables.h"
#include "proto/device_wire.h"

namespace rdz {

constexpr SessionRules kPpcsSessionRules = {
    .receiveClearsWholeFrame = false,
    .receivePacesFrames = false,
    .receiveEndsOnReadError = false,
    .receiveTracesReadErrors = true,
    .receiveTracesEnd = false,
    .splitsAudioBundles = false,
    .audioBufType1 = tunables::kPpcsAudioBufType1,
    .audioBufOther = tunables::kPpcsAudioBufOther,
    .talkBatches = false,
    .reconnectRelogs = false,
};

constexpr SessionRules kPpppSessionRules = {
    .receiveClearsWholeFrame = true,
    .receivePacesFrames = true,
    .receiveEndsOnReadError = true,
    .receiveTracesReadErrors = false,
    .receiveTracesEnd = true,
    .splitsAudioBundles = true,
    .audioBufType1 = tunables::kPpppAudioBufType1,
    .audioBufOther = tunables::kPpppAudioBufOther,
    .talkBatches = true,
    .reconnectRelogs = true,
};

constexpr TunnelPolicy kPpcsPolicy = {
    .library = P2PLibrary::kPpcs,
    .platform = kPlatformPpcs,
    .name = "PPCS",
    .connectTrace = "DAZA_LoginEx3",
    .initialLastResult = -100,
    .checkLost = {{P2P_ERROR_INVALID_SESSION_HANDLE, P2P_ERROR_SESSION_CLOSED_REMOTE,
                   P2P_ERROR_SESSION_CLOSED_TIMEOUT, P2P_ERROR_OUT_OF_MEMORY, P2P_ERROR_NOT_INITIALIZED,
                   P2P_ERROR_SESSION_CLOSED_CALLED},
                  6,
                  false},
    .checkRetryCode = P2P_ERROR_TIME_OUT,
    .writeLost = {{P2P_ERROR_SESSION_CLOSED_REMOTE, P2P_ERROR_SESSION_CLOSED_TIMEOUT, P2P_ERROR_SESSION_CLOSED_CALLED,
                   P2P_ERROR_OUT_OF_MEMORY, P2P_ERROR_NOT_INITIALIZED, P2P_ERROR_INVALID_SESSION_HANDLE},
                  6,
                  false},
    .askWaiting = false,
    .readWholeRemainder = false,
    .pollPauseMs = tunables::kPollSleepMs,
    .waitWholePauseMs = 0,
    .readRetryPauseMs = 0,
    .readFailPauseMs = tunables::kPollSleepMs,
    .acceptsAudioBundle = false,
    .badHeadCode = QVP2P_ERROR_READ,
    .clearChannel = wire::kChannelLive,
    .clearTries = tunables::kSysClearBufferedTries,
    .clearPiece = tunables::kDrainBufferSize,
    .clearPieceByReadable = false,
    .clearReadTimeoutMs = tunables::kSysClearBufferedReadTimeoutMs,
    .clearStopsOnReadError = true,
    .closeRefusesNegativeId = false,
    .connectCheckAsks = true,
    .serverTexts = settings::kPpcsServerTexts,
    .serverTextCount = std::size(settings::kPpcsServerTexts),
    .loginTimeoutMs = tunables::kPpcsLoginTimeoutMs,
    .dualLoginTimeoutMs = tunables::kDualLoginTimeoutMs,
    .dualRefusesNegativeId = false,
    .loginValue = LoginValue::kSessionNetworkType,
    .recordAtConnect = false,
    .speaksNewGeneration = false,
    .checksDeviceUid = false,
    .rules = &kPpcsSessionRules,
};

constexpr TunnelPolicy kPpppPolicy = {
    .library = P2PLibrary::kPppp,
    .platform = kPlatformPppp,
    .name = "PPPP",
    .connectTrace = "DAZA_LoginEx4",
    .initialLastResult = -1,
    .checkLost = {{}, 0, true},
    .checkRetryCode = P2P_ERROR_TIME_OUT,
    .writeLost = {{P2P_ERROR_SESSION_CLOSED_REMOTE, P2P_ERROR_SESSION_CLOSED_TIMEOUT, P2P_ERROR_SESSION_CLOSED_CALLED,
                   P2P_ERROR_NOT_INITIALIZED, P2P_ERROR_INVALID_SESSION_HANDLE},
                  5,
                  false},
    .askWaiting = true,
    .readWholeRemainder = true,
    .pollPauseMs = tunables::kPollSleepMs,
    .waitWholePauseMs = tunables::kKwWaitWholeSleepMs,
    .readRetryPauseMs = tunables::kKwShortReadSleepMs,
    .readFailPauseMs = tunables::kKwShortReadSleepMs,
    .acceptsAudioBundle = true,
    .badHeadCode = QVP2P_ERROR_HEAD,
    .clearChannel = -1,
    .clearTries = tunables::kKwClearBufferedTries,
    .clearPiece = tunables::kKwClearBufferedPiece,
    .clearPieceByReadable = true,
    .clearReadTimeoutMs = tunables::kKwClearBufferedReadTimeoutMs,
    .clearStopsOnReadError = false,
    .closeRefusesNegativeId = true,
    .connectCheckAsks = false,
    .serverTexts = settings::kPpppServerTexts,
    .serverTextCount = std::size(settings::kPpppServerTexts),
    .loginTimeoutMs = tunables::kPpppLoginTimeoutMs,
    .dualLoginTimeoutMs = tunables::kDualLoginTimeoutMs,
    .dualRefusesNegativeId = true,
    .loginValue = LoginValue::kLoginPath,
    .recordAtConnect = true,
    .speaksNewGeneration = true,
    .checksDeviceUid = true,
    .rules = &kPpppSessionRules,
};

}  // namespace rdz
