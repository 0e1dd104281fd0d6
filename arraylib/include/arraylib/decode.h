/* The decoding library (mvdecode): reads the replies of the array-management
 * library in the caller's buffers. Locate functions answer 0 and a pointer
 * into the caller's buffer, or a non-zero status and leave the out pointer
 * alone; nothing is read outside the bounds the caller gives (or, where no
 * size is passed, the bounds the record itself states). Text functions write
 * zero-terminated text into a caller buffer of `outSize` bytes and never more. */
#ifndef ARRAYLIB_DECODE_H
#define ARRAYLIB_DECODE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(MVDECODE_BUILD)
#    define DECODAPI __declspec(dllexport)
#  else
#    define DECODAPI __declspec(dllimport)
#  endif
#else
#  define DECODAPI __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define DECOD_OK 0u
#define DECOD_E_INVALID_ARG 0x0301u   /* null pointer, zero-sized buffer */
#define DECOD_E_NOT_FOUND 0x0302u     /* no record with that id / no record at or after it */
#define DECOD_E_OUT_OF_RANGE 0x0303u  /* index or offset beyond the reply */
#define DECOD_E_BAD_RECORD 0x0304u    /* the reply's framing is inconsistent */
#define DECOD_E_END 0x0305u           /* a walk has no further element */
#define DECOD_E_UNSUPPORTED 0x0306u   /* layout or policy name the library does not know */
/* decod_checkPhyDrvForRebuild refusals. */
#define DECOD_E_PD_IN_ARRAY 0x0310u
#define DECOD_E_PD_NOT_ONLINE 0x0311u
#define DECOD_E_PD_FAILING 0x0312u
#define DECOD_E_PD_BUSY 0x0313u

#define DECOD_OP_STATUS_WORDS 3u

/* Record counts of a list reply. */
DECODAPI uint32_t decod_getBufferCountCtrlInfo(const void* reply, uint32_t size, uint32_t* count);
DECODAPI uint32_t decod_getBufferCountPhyDrvInfo(const void* reply, uint32_t size, uint32_t* count);
DECODAPI uint32_t decod_getBufferCountLogDrvInfo(const void* reply, uint32_t size, uint32_t* count);

/* The first record of the reply whose id is `firstId` or more (`flag` 1:
 * the short controller records of a revision read). */
DECODAPI uint32_t decod_locateBufferCtrlInfo(const void* reply, uint32_t size, uint32_t firstId, uint32_t flag,
                                             const uint8_t** record);
DECODAPI uint32_t decod_locateBufferPhyDrvInfo(const void* reply, uint32_t size, uint32_t firstId, uint32_t flag,
                                               const uint8_t** record);
DECODAPI uint32_t decod_locateBufferLogDrvInfo(const void* reply, uint32_t size, uint32_t firstId,
                                               const uint8_t** record);
/* The record whose id is exactly `id`. */
DECODAPI uint32_t decod_locateBufferPhyDrvInfoPrecise(const void* reply, uint32_t size, uint32_t id,
                                                      uint32_t flag, const uint8_t** record);
/* Settings are changed in place and written back whole. */
DECODAPI uint32_t decod_locateBufferCtrlSettings(void* reply, uint32_t size, uint32_t id, uint32_t flag,
                                                 uint8_t** record);
DECODAPI uint32_t decod_locateBufferPhyDrvSettingsPrecise(void* reply, uint32_t size, uint32_t id, uint32_t flag,
                                                          uint8_t** record);
/* `index`: position of the record in the reply (0 for the first). */
DECODAPI uint32_t decod_locateBufferMigrationProg(const void* reply, uint32_t size, uint32_t index,
                                                  const uint8_t** record);

/* Disk-array configurations: `offset` 0 gives the first; the offset of a
 * configuration (its distance from the reply's start) gives the next one. */
DECODAPI uint32_t decod_locateBufferNextDiskArrayCfg(const void* reply, uint32_t size, uint32_t offset,
                                                     const uint8_t** record, uint32_t* recordSize);
/* Logical drives of one configuration: `offset` 0 gives the first entry,
 * an entry's own offset from the configuration's start gives the next. */
DECODAPI uint32_t decod_locateBufferNextLogDrvInDiskArray(const void* record, uint32_t recordSize,
                                                          uint32_t offset, const uint8_t** entry);
/* Axle `axle` (0-based) of a LogDrvInArray entry, bounded by the entry's size. */
DECODAPI uint32_t decod_locateBufferAxleInLogDrv(const void* entry, uint32_t axle, const uint8_t** axleInfo);
/* The free space of a disk array's members, in order of position, into the
 * 520-byte FreeFragmentList block `list`. */
DECODAPI uint32_t decod_getDiskArrayFreeFragments(const void* record, uint32_t recordSize, void* list);

/* LMM tables: bounded by the table's own size field (at most a full table of
 * 128 entries of 256 maps). */
DECODAPI uint32_t decod_getNumOfLMMEntry(const void* table, uint32_t* count);
DECODAPI uint32_t decod_locateBufferLMMEntry(void* table, uint32_t index, uint8_t** entry);

/* Status words into their three 16-bit codes: `words` holds 3 codes; *count
 * receives the number written (3). */
DECODAPI uint32_t decod_getPhyDrvOpStatus(uint32_t statusWord, uint16_t* words, uint32_t* count);
DECODAPI uint32_t decod_getLogDrvOpStatus(uint32_t statusWord, uint16_t* words, uint32_t* count);
/* 0 when a drive with this status word may receive a rebuild. */
DECODAPI uint32_t decod_checkPhyDrvForRebuild(uint32_t statusWord);

/* Cache policy: each call updates the word in place.
 * Read: "ReadCache", "ReadAhead", "NoCache". Write: "WriteBack", "WriteThru". */
DECODAPI uint32_t decod_getLogDrvReadPolicy(const char* name, uint32_t* policy);
DECODAPI uint32_t decod_getLogDrvWritePolicy(const char* name, uint32_t* policy);

/* RAID rules (n = number of drives; sizes in sectors). The Is* functions
 * answer non-zero for yes. */
DECODAPI int32_t decod_isSupportedRAIDLevel(uint32_t raidLevel, uint32_t numDrives);
DECODAPI int32_t decod_isValidAxle(uint32_t raidLevel, uint32_t numAxles, uint32_t numDrives);
DECODAPI uint32_t decod_getAutoAxle(uint32_t numDrives, uint32_t raidLevel, uint16_t* numAxles);
/* Space on each member that a logical drive of `logSize` sectors takes;
 * UINT64_MAX for a layout the library does not support. */
DECODAPI uint64_t decod_convertLogSizeToPartitionSize(uint64_t logSize, uint32_t numDrives, uint32_t raidLevel,
                                                      uint32_t numAxles, uint32_t layoutParam);
/* Capacity of a logical drive that takes `partitionSize` sectors of each
 * member; 0 for a layout the library does not support. */
DECODAPI uint64_t decod_convertPartitionSizeToLogSize(uint64_t partitionSize, uint32_t numDrives,
                                                      uint32_t raidLevel, uint32_t numAxles, uint32_t layoutParam);

/* Text of fixed-width fields: `field` points at the field inside a record. */
DECODAPI uint32_t decod_getStringCustName(const void* field, char* out, uint32_t outSize);   /* 24 bytes */
DECODAPI uint32_t decod_getStringCustModel(const void* field, char* out, uint32_t outSize);  /* 40 bytes */
DECODAPI uint32_t decod_getStringAlias(const void* field, uint32_t fieldSize, char* out, uint32_t outSize);
DECODAPI uint32_t decod_getStringWWN(const void* field, char* out, uint32_t outSize);        /* 8 bytes */
DECODAPI uint32_t decod_getStringPhyDrvModel(const void* field, char* out, uint32_t outSize);    /* 40 bytes */
DECODAPI uint32_t decod_getStringPhyDrvSerialNo(const void* field, char* out, uint32_t outSize); /* 24 bytes */
DECODAPI uint32_t decod_getStringLogDrvSerialNo(const void* field, char* out, uint32_t outSize); /* 20 bytes */
/* A size in bytes, given as its two 32-bit halves, as text ("136.73 GB"). */
DECODAPI uint32_t decod_getStringSize(uint32_t sizeLow, uint32_t sizeHigh, char* out, uint32_t outSize);

#ifdef __cplusplus
}
#endif

#endif /* ARRAYLIB_DECODE_H */
