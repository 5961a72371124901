// Two-way audio: opening and closing the device's talk channel and sending chunks.
#pragma once

#include <cstdint>

#include "session/session_handle.h"

namespace rdz {

// QVP2P_StartVoice: command 0x1011 {1, param}. 0, or the command's negative code with
// the talk fields unchanged.
int32_t TalkStart(SessionHandle *s, uint32_t param);
// QVP2P_StopVoice: command 0x1012 {1, 0}; held chunks are dropped. 0 or negative.
int32_t TalkStop(SessionHandle *s);
// QVP2P_SendVoiceData: one frame per chunk, or, where the tunnel batches talk
// (SessionRules::talkBatches), chunks are held and sent five at a time. The send's result, 0 while a chunk is only held, -1001 for bad
// arguments or a chunk no frame can carry, -1005 without a device session.
int32_t TalkSend(SessionHandle *s, const uint8_t *data, uint32_t length, uint32_t value1, uint32_t value2);

}  // namespace rdz
