import { serverClientFromEnv } from "../_shared/server.ts";
import { handleUpdateMessageStatus } from "./handler.ts";

const server = serverClientFromEnv();
Deno.serve((request) => handleUpdateMessageStatus(request, server));
