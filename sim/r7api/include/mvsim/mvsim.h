/* Test and console hooks of the simulated array, exported by libmvr7api next
 * to the r7_* calls. Every function returns 0 or a library status (see
 * docs/sim.md); mvsim_last_error() tells why the last call of this thread failed. */
#ifndef MVSIM_MVSIM_H
#define MVSIM_MVSIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(MVR7API_BUILD)
#    define MVSIM_API __declspec(dllexport)
#  else
#    define MVSIM_API __declspec(dllimport)
#  endif
#else
#  define MVSIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Points this process at another array database (NULL: back to $MVSIM_DB or
 * <prefix>/array.db). The library must be initialised again afterwards. */
MVSIM_API uint32_t mvsim_use_db(const char* path);
/* Replaces the whole array with a scenario (JSON text; NULL: the built-in one). The text
 * {"subsystems": []} empties the array (a scenario file has 1 to 16 subsystems). */
MVSIM_API uint32_t mvsim_load_scenario(const char* json);
MVSIM_API uint32_t mvsim_load_scenario_file(const char* path);
/* The array as scenario JSON; *needed receives the size with the terminator. */
MVSIM_API uint32_t mvsim_export(char* out, size_t size, size_t* needed);
MVSIM_API uint32_t mvsim_advance_clock(int64_t milliseconds);
MVSIM_API int64_t mvsim_now(void);
/* mode: "next", "after" (fires once after `count` calls pass) or "always". */
MVSIM_API uint32_t mvsim_set_fault(const char* call, uint32_t status, const char* mode, uint32_t count);
MVSIM_API uint32_t mvsim_clear_faults(const char* call /* NULL: all */);
/* Holds every call of that name in this process at its start, before it touches the array,
 * until mvsim_hold_call(NULL) lets them go: a test catches a caller inside the call. */
MVSIM_API uint32_t mvsim_hold_call(const char* call /* NULL: release */);
/* How many callers wait at the hold now. */
MVSIM_API uint32_t mvsim_held_callers(void);
MVSIM_API uint32_t mvsim_fail_drive(uint32_t subsys, uint32_t pd);
MVSIM_API uint32_t mvsim_pull_drive(uint32_t subsys, uint32_t pd);
MVSIM_API uint32_t mvsim_insert_drive(uint32_t subsys, uint32_t pd);
MVSIM_API uint32_t mvsim_set_port_state(uint32_t subsys, uint32_t port, uint32_t state);
/* wwn: 16 hexadecimal digits, most significant byte first. */
MVSIM_API uint32_t mvsim_login(uint32_t subsys, uint32_t port, const char* wwn);
MVSIM_API uint32_t mvsim_logout(uint32_t subsys, uint32_t port, const char* wwn);
/* The journal file ($MVSIM_JOURNAL), whole. */
MVSIM_API uint32_t mvsim_read_journal(char* out, size_t size, size_t* needed);
MVSIM_API const char* mvsim_last_error(void);
MVSIM_API const char* mvsim_status_text(uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
