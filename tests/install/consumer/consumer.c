/* A program outside the tree that uses the installed library: start and stop. */
#include <stdio.h>
#include <string.h>

#include <RiDizIvo.h>

int main(int argc, char **argv) {
  const char *ppcsText = argc > 1 ? argv[1] : "";
  if (QVP2P_Init(1, ppcsText) != QVP2P_ERROR_PARAM) {
    fprintf(stderr, "QVP2P_Init accepted interface version 1\n");
    return 1;
  }
  int32_t r = QVP2P_Init(QVP2P_INTERFACE_VERSION, ppcsText);
  if (r != 0) {
    fprintf(stderr, "QVP2P_Init: %d\n", (int)r);
    return 1;
  }
  UIDServeRecord record;
  memset(&record, 0, sizeof record);
  /* Nothing is cached for this prefix in a fresh folder. */
  r = QVP2P_LocalQueryUIDServe("QQQQ-000001-ABCDE", &record);
  if (r == 0) {
    fprintf(stderr, "QVP2P_LocalQueryUIDServe found an uncached UID\n");
    return 1;
  }
  r = QVP2P_DeInit();
  if (r != 0) {
    fprintf(stderr, "QVP2P_DeInit: %d\n", (int)r);
    return 1;
  }
  printf("consumer ok\n");
  return 0;
}
