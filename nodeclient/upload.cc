// The upload stream: a local file to a linked receiver on a node, chunk by chunk.
#include "nodeclient.h"

int send_file(int, const char *, const char *, const ei_x_buff *, const char *, term_buf *)
{
    return -1;
}
