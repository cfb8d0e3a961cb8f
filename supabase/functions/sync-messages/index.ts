import { serverClientFromEnv } from "../_shared/server.ts";
import { handleSyncMessages } from "./handler.ts";

const server = serverClientFromEnv();
Deno.serve((request) => handleSyncMessages(request, server));
