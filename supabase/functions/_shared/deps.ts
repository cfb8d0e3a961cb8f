// The one place the functions name their packages and versions.
export { createClient } from "npm:@supabase/supabase-js@2.120.0";
export type { SupabaseClient } from "npm:@supabase/supabase-js@2.120.0";
