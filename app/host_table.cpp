#include "app/host_table.h"

// One name a line, as the end-to-end scripts read them from here.
const HostTable& built_in_host_table() {
  static const HostTable table = {
      {
          "dl.steam.clngaa.com",                        // H1
          "cdn-ws.content.steamchina.com",              // H2
          "cdn.mileweb.cs.steampowered.com.8686c.com",  // H3
          "st.dl.bscstorage.net",                       // H4
          "st.dl.pinyuncloud.com",                      // H5
          "st.dl.eccdnx.com",                           // H6
          "steampipe.steamcontent.tnkjmec.com",         // H7
          "alibaba.cdn.steampipe.steamcontent.com",     // H8
          "cdn-qc.content.steamchina.com",              // H9
          "cdn-ali.content.steamchina.com",             // H10
      },
      ".steamserver.net",  // S1
  };
  return table;
}
