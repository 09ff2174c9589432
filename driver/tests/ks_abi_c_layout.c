/* Compiles the shared ABI header as C11, so its layout assertions hold for the drivers' compiler
 * too, and writes sample layouts field by field for the C++ test to read back as bytes. */
#include "ks_abi.h"

#include <string.h>

size_t KsAbiCSizeOf(int which)
{
    switch (which) {
    case 0: return sizeof(FsStatsReply);
    case 1: return sizeof(ExecEventRecord);
    case 2: return sizeof(FsEventRecord);
    case 3: return sizeof(NetEventRecord);
    case 4: return sizeof(PushImageFactsRequest);
    case 5: return sizeof(FsPolicyBlobHeader);
    case 6: return sizeof(NetPolicyBlobHeader);
    case 7: return sizeof(ExecPolicyBlobHeader);
    default: return 0;
    }
}

void KsAbiCFillFsStats(FsStatsReply *reply)
{
    memset(reply, 0, sizeof(*reply));
    reply->name_info_failures[7] = 0x11223344u;
    reply->filtering = 1;
    reply->layout_version = KS_FS_STATS_LAYOUT_VERSION;
    reply->policy_generation = 0x0102030405060708ull;
}

void KsAbiCFillExecRecord(ExecEventRecord *record)
{
    memset(record, 0, sizeof(*record));
    record->rule_id = 7;
    record->kind = KS_EXEC_EVENT_META;
    record->image[259] = 0x2345;
    record->create_time = 0x1112131415161718ull;
    record->root_create_time = 0x2122232425262728ull;
    record->image_identity.file_size = 0x3132333435363738ull;
    record->provisional = 1;
}
