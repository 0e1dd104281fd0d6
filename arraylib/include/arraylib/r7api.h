/* The array-management library (mvr7api): every call returns a 32-bit status,
 * 0 for success. Calls about one subsystem take the three words of its
 * SubsystemAddress first (adapter, subsystem number, 0). Blocks are byte
 * buffers laid out as arraylib/records.h describes. */
#ifndef ARRAYLIB_R7API_H
#define ARRAYLIB_R7API_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(MVR7API_BUILD)
#    define R7API __declspec(dllexport)
#  else
#    define R7API __declspec(dllimport)
#  endif
#else
#  define R7API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses with a meaning the callers rely on. The library's other refusals
 * are distinct non-zero values of its own (see its documentation). */
#define R7_OK 0u
#define R7_E_NO_MEMORY 257u           /* 0x101 */
#define R7_E_NOT_ENOUGH_SPACE 0x8040u
#define R7_E_NO_MIGRATION 0x10000u    /* r7_getMigrationProgress: none runs */
/* Never answered by the library: the provider's own "subsystem of another
 * kind" status, kept distinct from every library status. */
#define R7_STATUS_UNSUPPORTED_SUBSYSTEM 0x117u

/* Lifetime. `param` is the 256-byte InitParam block. */
R7API uint32_t r7_initialize(const void* param);
R7API uint32_t r7_discover(uint32_t flags);
R7API uint32_t r7_scanForExistingDevice(uint32_t delaySeconds);
R7API uint32_t r7_finalize(void);

/* Subsystems: numbers run from 1 to the count. The reply of
 * r7_getSubsystemInfo is 0x240 bytes; the record starts at 0x40. */
R7API uint32_t r7_getNumberOfSubsystem(uint32_t* count);
R7API uint32_t r7_getSubsystemInfo(uint32_t adapter, uint32_t subsys, uint32_t word2, void* reply);

/* Queries: request block, caller's reply buffer and its size in bytes. */
R7API uint32_t r7_getControllerInfo(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                    void* reply, uint32_t replySize);
R7API uint32_t r7_getPhyDrvInfo(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                void* reply, uint32_t replySize);
R7API uint32_t r7_getLogDrvInfo(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                void* reply, uint32_t replySize);
R7API uint32_t r7_getDiskArrayConfig(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                     void* reply, uint32_t replySize);
R7API uint32_t r7_getLMMTable(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                              void* reply, uint32_t replySize);
R7API uint32_t r7_getControllerSettings(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                        void* reply, uint32_t replySize);
R7API uint32_t r7_getPhyDrvSettings(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                    void* reply, uint32_t replySize);
R7API uint32_t r7_getMigrationProgress(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                       void* reply, uint32_t replySize);
R7API uint32_t r7_FCGetPortInformation(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                       void* reply, uint32_t replySize);
R7API uint32_t r7_FCGetPortLoggedInDevices(uint32_t adapter, uint32_t subsys, uint32_t word2,
                                           const void* request, void* reply, uint32_t replySize);

/* Settings are written back whole: the request of the read, the (modified)
 * reply and its size. */
R7API uint32_t r7_setControllerSettings(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                        const void* settings, uint32_t size);
R7API uint32_t r7_setPhyDrvSettings(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* request,
                                    const void* settings, uint32_t size);

/* Changes: a parameter block, with its size where the call has one. */
R7API uint32_t r7_addDiskArray(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param);
R7API uint32_t r7_delDiskArray(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param,
                               uint32_t size);
R7API uint32_t r7_addLogDrv(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param, uint32_t size);
R7API uint32_t r7_delLogDrv(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param, uint32_t size);
R7API uint32_t r7_addSpare(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param, uint32_t size);
R7API uint32_t r7_delSpare(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param, uint32_t size);
R7API uint32_t r7_startRebuild(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param);
R7API uint32_t r7_migrateDiskArray(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param);

/* LMM: add and set take a one-entry LmmTable block and the block's size;
 * delete takes {entry index, 1}. */
R7API uint32_t r7_addLMMEntry(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* table,
                              uint32_t size);
R7API uint32_t r7_setLMMEntry(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* table,
                              uint32_t size);
R7API uint32_t r7_delLMMEntry(uint32_t adapter, uint32_t subsys, uint32_t word2, const void* param);

/* The subsystem's configuration lock, shared by every process that manages
 * it. r7_lock waits up to `timeoutSeconds` and hands out a non-zero token.
 * r7_unlock with token 0 releases the lock the calling process holds; a
 * non-zero token must be the holder's. */
R7API uint32_t r7_lock(uint32_t adapter, uint32_t subsys, uint32_t word2, uint32_t timeoutSeconds,
                       uint64_t* token);
R7API uint32_t r7_unlock(uint32_t adapter, uint32_t subsys, uint32_t word2, uint64_t token);

#ifdef __cplusplus
}
#endif

#endif /* ARRAYLIB_R7API_H */
