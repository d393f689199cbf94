/*
 * The layouts of the host's own files in its system folder, as the
 * plug-ins and bbshost read and write them. Plain macros, so that the
 * plug-ins' C-style code and the host's C++ share one definition.
 */
#pragma once

/* ONLINE.PRO: one 64-byte record per node, node 1 first. */
#define ONLINE_FILE_NAME "ONLINE.PRO"
#define ONLINE_RECORD_SIZE 64
#define ONLINE_NAME_AT 0 /* the caller's name, NUL-terminated */
#define ONLINE_NAME_SIZE 36
#define ONLINE_INFO_AT 36 /* where the caller is from, NUL-terminated */
#define ONLINE_INFO_SIZE 28

/* USERDOES.<node>: what the caller on that node is doing, the text and
 * NULs up to 21 bytes. */
#define ACTIVITY_FILE_STEM "USERDOES"
#define ACTIVITY_SIZE 21
