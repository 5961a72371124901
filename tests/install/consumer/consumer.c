/*
 * A program outside the tree that uses the installed library, built as C and as
 * C++ (consumer.cpp): the version, the error texts, the log callback, a login with
 * the header's default init text, and a live stream with stream control off that
 * leaves the camera's encoder record as it was.
 * Usage: consumer UID USER  (the password in RDZ_CONSUMER_PASSWORD)
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <RiDizIvo.h>

/* Read only by the delivery thread while the callback is set; main reads them after
 * QVP2P_SetLogCallBack(NULL), which returns when no call is in progress. */
static const char *g_secret = "";
static int g_lines, g_warnings, g_infos, g_badLevel, g_secretSeen, g_tagged, g_sawStreamCtrlOff;
static unsigned g_frames;

static void QVP2P_CDECL OnLog(int32_t level, const char *line, void *user) {
  (void)user;
  ++g_lines;
  if (level < QVP2P_LOG_ERROR || level > QVP2P_LOG_INFO) ++g_badLevel;
  if (level == QVP2P_LOG_WARNING) ++g_warnings;
  if (level == QVP2P_LOG_INFO) ++g_infos;
  if (g_secret[0] != '\0' && strstr(line, g_secret) != NULL) ++g_secretSeen;
  if (strncmp(line, "Line-", 5) == 0 || (line[0] != '\0' && line[strlen(line) - 1] == '\n')) ++g_tagged;
  if (strstr(line, "stream control off") != NULL) g_sawStreamCtrlOff = 1;
  printf("log %d: %s\n", (int)level, line);
}

static void QVP2P_CDECL OnStream(QVP2P_HANDLE session, int32_t type, const void *data, uint32_t length, void *user) {
  (void)session;
  (void)data;
  (void)length;
  (void)user;
  if (type == QVP2P_DATA_FRAME) ++g_frames;
}

static void Sleep100ms(void) {
  struct timespec t = {0, 100000000L};
  nanosleep(&t, NULL);
}

static int ReadEncoder(QVP2P_HANDLE h, QVP2P_VideoInfo *v) {
  memset(v, 0, sizeof *v);
  v->u32MainSub = 1;
  int32_t r = QVP2P_GetConfig(h, QVP2P_CMD_VIDEO_GET, v, sizeof *v);
  if (r != (int32_t)sizeof *v) {
    fprintf(stderr, "GetConfig(0x%x): %d %s\n", QVP2P_CMD_VIDEO_GET, (int)r, QVP2P_GetErrorText(r));
    return -1;
  }
  printf("encoder: fps %u, kbit/s %u, quality %u, interval %u\n", (unsigned)v->u32Frame, (unsigned)v->u32BitRate,
         (unsigned)v->u32Quality, (unsigned)v->u32FrameInter);
  return 0;
}

#define FAIL(...)                 \
  do {                            \
    fprintf(stderr, __VA_ARGS__); \
    fputc('\n', stderr);          \
    return 1;                     \
  } while (0)

int main(int argc, char **argv) {
  if (argc < 3) FAIL("usage: consumer UID USER");
  const char *uid = argv[1];
  const char *user = argv[2];
  const char *password = getenv("RDZ_CONSUMER_PASSWORD");
  if (password == NULL || password[0] == '\0') FAIL("RDZ_CONSUMER_PASSWORD is not set");
  g_secret = password;

  printf("version %s (%d)\n", QVP2P_GetLibraryVersionText(), (int)QVP2P_GetLibraryVersion());
  if (QVP2P_GetLibraryVersion() != QVP2P_VERSION_NUMBER || strcmp(QVP2P_GetLibraryVersionText(), QVP2P_VERSION_STRING))
    FAIL("the library is %s, the header %s", QVP2P_GetLibraryVersionText(), QVP2P_VERSION_STRING);
  if (strcmp(QVP2P_GetErrorText(QVP2P_ERROR_PASSWORD), "the device rejected the user name or password") != 0 ||
      strcmp(QVP2P_GetErrorText(-1013), QVP2P_UNKNOWN_ERROR_TEXT) != 0)
    FAIL("unexpected error texts");

  if (QVP2P_SetLogCallBack(OnLog, QVP2P_LOG_INFO, NULL) != 0) FAIL("QVP2P_SetLogCallBack failed");
  if (QVP2P_Init(1, QVP2P_DEFAULT_PPCS_INIT_TEXT) != QVP2P_ERROR_PARAM) FAIL("QVP2P_Init accepted interface version 1");
  int32_t r = QVP2P_Init(QVP2P_INTERFACE_VERSION, QVP2P_DEFAULT_PPCS_INIT_TEXT);
  if (r != 0) FAIL("QVP2P_Init: %d %s", (int)r, QVP2P_GetErrorText(r));
  UIDServeRecord record;
  memset(&record, 0, sizeof record);
  /* Nothing is cached for this prefix in a fresh folder. */
  if (QVP2P_LocalQueryUIDServe("QQQQ-000001-ABCDE", &record) == 0) FAIL("QVP2P_LocalQueryUIDServe found an uncached UID");

  QVP2P_HANDLE h = NULL;
  r = QVP2P_Login(&h, uid, user, "not-the-password");
  if (r != QVP2P_ERROR_PASSWORD) FAIL("a wrong password gave %d %s", (int)r, QVP2P_GetErrorText(r));
  r = QVP2P_Login(&h, uid, user, password);
  if (r != 0) FAIL("QVP2P_Login: %d %s", (int)r, QVP2P_GetErrorText(r));

  QVP2P_VideoInfo before, after;
  if (ReadEncoder(h, &before) != 0) return 1;
  if (QVP2P_SetStreamControl(h, 0) != 0) FAIL("QVP2P_SetStreamControl failed");
  QVP2P_SetStreamCallBack(h, OnStream, NULL);
  r = QVP2P_StartStream(h, 1, 0);
  if (r != 0) FAIL("QVP2P_StartStream: %d %s", (int)r, QVP2P_GetErrorText(r));
  for (int i = 0; i < 50; ++i) Sleep100ms(); /* about 5 s of stream */
  QVP2P_StopStream(h);
  if (ReadEncoder(h, &after) != 0) return 1;
  if (memcmp(&before, &after, sizeof before) != 0) FAIL("the stream changed the camera's encoder record");
  printf("frames: %u\n", g_frames);
  if (g_frames == 0) FAIL("no frames");
  r = QVP2P_Logout(h);
  if (r != 0) FAIL("QVP2P_Logout: %d", (int)r);
  r = QVP2P_DeInit();
  if (r != 0) FAIL("QVP2P_DeInit: %d", (int)r);
  QVP2P_SetLogCallBack(NULL, 0, NULL);

  printf("log lines: %d (warnings %d, info %d)\n", g_lines, g_warnings, g_infos);
  if (g_badLevel != 0) FAIL("%d lines above the chosen level", g_badLevel);
  if (g_secretSeen != 0) FAIL("the password reached the log callback");
  if (g_tagged != 0) FAIL("%d lines kept their tag or line end", g_tagged);
  if (g_warnings == 0) FAIL("the refused login gave no warning");
  if (!g_sawStreamCtrlOff) FAIL("no line said that stream control was off");
  printf("consumer ok\n");
  return 0;
}
