/*
 * The layouts of the host's own files (ONLINE.PRO, USERDOES.<node>), for
 * the plug-ins: the host keeps them with the rest of a node's files.
 */
#pragma once

#include "node/file_layouts.h"
