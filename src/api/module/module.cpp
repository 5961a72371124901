// The shared library's own translation unit; the exports come from rdz_api.
namespace rdz {
extern const char kModuleName[] = "RiDizIvo";
}  // namespace rdz
