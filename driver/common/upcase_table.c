/* The one upper-case table: constant pages of deltas, so a lookup allocates nothing and touches
 * only non-paged data. */
#include "driver/common/upcase_table.h"

#include "driver/common/upcase_table_data.inc"

uint16_t KsUpcaseChar(uint16_t c)
{
    return (uint16_t)(c + g_ks_upcase_delta[g_ks_upcase_page_of[c >> 8]][c & 0xff]);
}
