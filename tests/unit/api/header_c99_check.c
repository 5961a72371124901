/* Compiled as strict C99: the public header must need nothing else. */
#include "RiDizIvo.h"

#define RDZ_C_NAME(code, name, message) #name,
static const char *const kNames[] = {QVP2P_ERROR_MAP(RDZ_C_NAME)};

int rdz_header_c99_check(void);
int rdz_header_c99_check(void) {
  UIDServeRecord record;
  CallbackContext context;
  QVP2P_StreamHeader header;
  QVP2P_VideoInfo video; /* the device header comes with the main one */
  int32_t (QVP2P_STDCALL *init)(int32_t, const char *) = QVP2P_Init;
  int32_t (QVP2P_CDECL *save)(QVP2P_HANDLE, CallbackContext **) = QVP2P_SaveContext;
  (void)init;
  (void)save;
  record.s32Platform = 0;
  context.pfnEvent = 0;
  header.u32Flag = 0;
  video.u32MainSub = QVP2P_STREAM_MAIN;
  /* Read, not only measured: every name of the map is a text. */
  int named = 0;
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) named += kNames[i][0] != '\0';
  return named + record.s32Platform + (context.pfnEvent == 0) + (int)header.u32Flag + (int)video.u32MainSub;
}
