/* The FAT file-system calls the firmware makes, with FatFs names and FatFs semantics, for the
 * host board's FAT volume (board/fat). Only drive 0 exists; the SD-card driver attaches the card
 * to it when the firmware opens the card and detaches it at close (see board/fat/drive.hpp).
 * The volume mounts lazily at the first call that names a path after an attachment.
 *
 * Paths: an optional drive prefix "0:", an optional leading '/', components separated by '/'
 * (or '\'). Names are 8.3, matched without regard to case, stored and returned upper-case.
 *
 * FIL, DIR and FATFS are plain data without pointers: the firmware keeps them in static storage,
 * zero-initialised, and a zero-initialised FIL or DIR is "not open". Apart from FIL.fsize their
 * fields are private to the volume.
 *
 * Declarations only; valid C and C++17, nothing beyond <stdint.h> and <stddef.h>. */
#ifndef SHOTLINK_FF_H
#define SHOTLINK_FF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef char TCHAR;

/* Result of every call; one byte. */
#ifdef __cplusplus
enum FRESULT : BYTE {
#else
typedef BYTE FRESULT;
enum {
#endif
    FR_OK = 0,               /* done */
    FR_DISK_ERR = 1,         /* a sector read or write failed */
    FR_INT_ERR = 2,          /* the volume's structures are inconsistent (broken chain, ...) */
    FR_NOT_READY = 3,        /* no medium, or the medium went away */
    FR_NO_FILE = 4,          /* the file does not exist */
    FR_NO_PATH = 5,          /* a directory in the path does not exist */
    FR_INVALID_NAME = 6,     /* not a valid 8.3 path */
    FR_DENIED = 7,           /* refused: read-only, directory, not empty, volume full */
    FR_EXIST = 8,            /* the name is taken */
    FR_INVALID_OBJECT = 9,   /* the FIL/DIR is not open, or belongs to an earlier mount */
    FR_WRITE_PROTECTED = 10, /* the medium is write-protected */
    FR_INVALID_DRIVE = 11,   /* bad drive number in the path */
    FR_NOT_ENABLED = 12,     /* nothing is attached to the drive */
    FR_NO_FILESYSTEM = 13,   /* no FAT volume on the medium */
    FR_MKFS_ABORTED = 14,
    FR_TIMEOUT = 15, /* the volume is busy with a call that this one interrupted */
    FR_LOCKED = 16,
    FR_NOT_ENOUGH_CORE = 17,
    FR_TOO_MANY_OPEN_FILES = 18,
    FR_INVALID_PARAMETER = 19 /* a null result pointer or buffer */
};

/* f_open modes. */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10

/* Directory-entry attributes (FILINFO.fattrib). */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_DIR 0x10
#define AM_ARC 0x20

/* FATFS.fs_type */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3

/* One volume's mounted state: geometry and two one-sector windows, one for the FAT and the
 * directories, one for file data, through which every sector passes (a sector is in one of them
 * at most). fs_type is 0 while not mounted. */
typedef struct {
    BYTE fs_type;    /* FS_FAT12/16/32, 0: not mounted */
    BYTE n_fats;     /* number of FAT copies (1 or 2) */
    BYTE wflag;      /* win[] holds changes not yet written */
    BYTE dwflag;     /* dwin[] holds changes not yet written */
    BYTE fsi_flag;   /* the FAT32 free-space summary needs writing */
    WORD csize;      /* sectors per cluster */
    WORD n_rootdir;  /* root-directory entries (FAT12/16) */
    DWORD id;        /* mount id, copied into every FIL and DIR opened on this mount */
    DWORD n_fatent;  /* number of clusters + 2 */
    DWORD fsize;     /* sectors per FAT */
    DWORD volbase;   /* first sector of the volume */
    DWORD fatbase;   /* first sector of the first FAT */
    DWORD dirbase;   /* root directory: first sector (FAT12/16) or first cluster (FAT32) */
    DWORD database;  /* first sector of cluster 2 */
    DWORD fsi_sect;  /* FAT32 FSInfo sector, 0: none */
    DWORD free_clst; /* free clusters, 0xFFFFFFFF: unknown */
    DWORD last_clst; /* last cluster allocated (search hint) */
    DWORD winsect;   /* sector in win[], 0xFFFFFFFF: none */
    DWORD dwinsect;  /* sector in dwin[], 0xFFFFFFFF: none */
    BYTE win[512];   /* FAT and directory sectors */
    BYTE dwin[512];  /* file data */
} FATFS;

/* An open file. */
typedef struct {
    DWORD fsize;    /* size in bytes */
    DWORD fptr;     /* read/write position */
    DWORD id;       /* mount id, 0: not open */
    DWORD sclust;   /* first cluster, 0: no data yet */
    DWORD clust;    /* cluster holding byte fptr - 1 (0 while fptr is 0) */
    DWORD dir_sect; /* sector holding the directory entry */
    DWORD mark;     /* loop detection over the clusters walked */
    DWORD power;
    DWORD steps;
    BYTE dir_index; /* entry within that sector */
    BYTE drive;
    BYTE flag; /* FA_READ/FA_WRITE, plus "modified" */
    BYTE err;  /* sticky error after a failed access */
} FIL;

/* An open directory. */
typedef struct {
    DWORD id;     /* mount id, 0: not open */
    DWORD sclust; /* first cluster, 0: root of FAT12/16 */
    DWORD clust;  /* current cluster */
    DWORD sect;   /* current sector */
    DWORD index;  /* current entry number */
    DWORD mark;   /* loop detection over the cluster chain */
    DWORD power;
    DWORD steps;
    BYTE drive;
    BYTE end; /* the end of the directory was reached */
} DIR;

/* What f_readdir and f_stat return about an entry. */
typedef struct {
    DWORD fsize;     /* size in bytes (0 for a directory) */
    WORD fdate;      /* last write: bits 15-9 year since 1980, 8-5 month, 4-0 day */
    WORD ftime;      /* last write: bits 15-11 hour, 10-5 minute, 4-0 second / 2 */
    BYTE fattrib;    /* AM_* bits */
    TCHAR fname[13]; /* "NAME.EXT" (no dot when the extension is empty), NUL-terminated */
} FILINFO;

/* Opens `path` with `mode` (FA_* bits). Opening a file for writing, or creating one, on a
 * write-protected medium gives FR_WRITE_PROTECTED. FA_CREATE_ALWAYS truncates an existing file.
 * On failure *fp is left not open. */
FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode);

/* Reads up to btr bytes at the file position; *br is the count read (short at end of file). */
FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br);

/* Writes btw bytes at the file position, growing the file; *bw is short when the volume is
 * full. The new size reaches the directory entry at f_sync or f_close. */
FRESULT f_write(FIL *fp, const void *buff, UINT btw, UINT *bw);

/* Moves the file position. Past the end of a file open for writing, the file is extended and
 * the new area reads as zeros; opened read-only, the position stops at the end. */
FRESULT f_lseek(FIL *fp, DWORD ofs);

/* Writes what the file has changed (size, first cluster, time) to the medium. */
FRESULT f_sync(FIL *fp);

/* f_sync, then *fp is no longer open (even when the sync failed). */
FRESULT f_close(FIL *fp);

/* Opens the directory `path` ("" or "/" is the root). */
FRESULT f_opendir(DIR *dp, const TCHAR *path);

/* The next entry in directory order, skipping deleted entries, long-name entries, the volume
 * label and "." / "..". At the end: FR_OK with fno->fname[0] == 0. fno == NULL rewinds. */
FRESULT f_readdir(DIR *dp, FILINFO *fno);

FRESULT f_closedir(DIR *dp);

/* Removes a file or an empty directory. */
FRESULT f_unlink(const TCHAR *path);

FRESULT f_mkdir(const TCHAR *path);

/* What f_readdir would say about `path`; fno may be NULL to test for existence. */
FRESULT f_stat(const TCHAR *path, FILINFO *fno);

#define f_size(fp) ((fp)->fsize)
#define f_tell(fp) ((fp)->fptr)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->fsize))

#ifdef __cplusplus
}
#endif

#endif /* SHOTLINK_FF_H */
