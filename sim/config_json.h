// Devices of the simulator from a JSON document.
//
//   {
//     "ppcs_init_text": "HPAAAAABHNHI",          optional
//     "devices": [
//       {
//         "uid": "XXXX-000001-ABCDE",              required
//         "network": "pppp",                       "ppcs" or "pppp"
//         "user": "admin", "password": "123456",
//         "logins": ["plain", "old", "new"],       kinds accepted
//         "server_text": "...",                    default: the client's choice
//         "reported_uid": "...", "reject_result": 1,
//         "refuse_connect": false, "relay_only": false, "reject_logins": false,
//         "bad_uid_checksum": false,
//         "fault": {"step": "login", "action": "drop", "command": "0x4117"},
//                  steps connect|login|uid_query|command, actions drop|stall|silence
//         "firmware": "V1.0.0-20200101", "chip": "SIM01", "answer_probe": true,
//         "capabilities": "hex bytes", "bad_capability_checksum": false,
//         "main_video": [0, 1, 0, 25, 2048, 1, 50], "sub_video": [...],
//         "reply_f002": false, "picture_height": 1080,
//         "list_records": 5, "records_per_response": 3,    generated 68-byte records
//         "packet_bytes": 3000, "bytes_per_packet": 1024,  generated 0x4116 data
//         "commands": {"0x4105": {"reply": "hex", "result": 0, "refuse": false,
//                                 "no_answer": false, "raw": "hex", "delay_ms": 0,
//                                 "close_after": false}},
//         "stream": {"codec": 4, "width": 1280, "height": 720, "audio_type": 0,
//                    "source": "synthetic", "fps": 25, "frame_bytes": 4000,   or "h264"
//                    "gop": 25, "frame_stamps": false, "audio": true, "audio_packets": true,
//                    "throttle_bps": 0,
//                    "faults": {"silence_after": 0, "close_after": 0, "bad_marker_at": 0,
//                               "cut_frame_at": 0, "leading_non_key": 0, "refuse_starts": 0}},
//         "sdcard": {"folder": "/tmp/cam1", "make_samples": true,   a folder relative to the
//                    "extra_records": 0, "packet_bytes": 5120,     working directory
//                    "refuse_search": false, "silent_search": false,
//                    "speed_percent": 100, "refuse_playback": false,
//                    "playback_close_after": 0, "playback_silence_after": 0,
//                    "bytes_per_second": 0, "chunk_bytes": 32768, "refuse_download": false,
//                    "download_close_after": 0, "download_silence_after": 0,
//                    "download_bad_marker_at": 0, "download_stall_in": 0}
//       }
//     ]
//   }
#pragma once

#include <string>
#include <vector>

#include "camera_sim.h"

namespace rdz::sim {

struct SimFile {
  Options options;
  std::vector<DeviceConfig> devices;
};

// False with a message in *error when the text is not a valid device document.
bool ParseDevices(const std::string &text, SimFile *out, std::string *error);
bool LoadDevicesFile(const std::string &path, SimFile *out, std::string *error);

// Hex text ("0a1B", spaces allowed) to bytes. False for an odd count or a bad digit.
bool ParseHex(const std::string &text, std::vector<uint8_t> *out);

}  // namespace rdz::sim
