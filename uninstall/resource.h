// Resource ids shared by the program and its resource script.
#pragma once

#define IDS_TITLE_32BIT 131     // not shown by the program
#define IDS_CONFIRM 132
#define IDS_DONE 133
#define IDS_NOT_FOUND 134
#define IDS_NOT_SUPPORTED 135
