-- The messenger's tables. Every time column is timestamptz and the database
-- speaks UTC; ids are version-4 UUIDs chosen by the client unless a default
-- is given.

-- Hosted projects already run in UTC; a role that may not alter the
-- database leaves it so.
do $$
begin
  execute format('alter database %I set timezone to %L', current_database(), 'UTC');
exception when insufficient_privilege then
  raise notice 'database time zone left as it is: %', current_setting('timezone');
end
$$;

create table if not exists public.profiles (
  id uuid not null primary key references auth.users (id) on delete cascade,
  username text not null unique,
  display_name text,
  avatar_url text,
  fcm_token text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table if not exists public.user_public_keys (
  key_id uuid not null primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  public_key text not null,
  -- Deliberately not unique per user: an older client's version-1 key must
  -- stay insertable beside a newer one.
  key_version integer not null default 1,
  algorithm text not null default 'ECDH_P256',
  created_at timestamptz not null default now(),
  is_active boolean not null default true,
  key_type text not null default 'master'
);
create index if not exists user_public_keys_user_id_idx on public.user_public_keys (user_id, key_version desc);

create table if not exists public.conversations (
  id uuid not null primary key default gen_random_uuid(),
  is_group boolean not null default false,
  name text,
  created_by uuid not null default auth.uid() references auth.users (id) on delete cascade,
  created_at timestamptz not null default now()
);

create table if not exists public.participants (
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  joined_at timestamptz not null default now(),
  primary key (conversation_id, user_id)
);
create index if not exists participants_user_id_idx on public.participants (user_id);

create table if not exists public.conversation_read_status (
  user_id uuid not null references auth.users (id) on delete cascade,
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  last_read_at timestamptz not null,
  updated_at timestamptz not null default now(),
  primary key (user_id, conversation_id)
);

create table if not exists public.messages (
  id uuid not null primary key,
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  sender_id uuid not null references auth.users (id) on delete cascade,
  content text not null default '',
  encrypted_content text,
  encryption_metadata jsonb,
  is_encrypted boolean not null default false,
  message_type text not null default 'text',
  type text,
  media_url text,
  media_mime_type text,
  media_size bigint,
  media_duration integer,
  waveform_data text,
  original_filename text,
  thumbnail_path text,
  video_dimensions text,
  status text not null default 'sent',
  created_at timestamptz not null default now(),
  delivered_at timestamptz,
  read_at timestamptz,
  constraint messages_status_check check (status in ('sent', 'delivered', 'read'))
);
create index if not exists messages_conversation_created_idx on public.messages (conversation_id, created_at);
create index if not exists messages_sender_created_idx on public.messages (sender_id, created_at);

create table if not exists public.user_devices (
  id uuid not null primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  fcm_token text not null,
  device_identifier text not null,
  device_type text,
  device_name text,
  platform text,
  app_version text,
  is_active boolean not null default true,
  token_status text not null default 'active',
  last_used_at timestamptz,
  created_at timestamptz not null default now(),
  unique (user_id, device_identifier)
);

-- The table API reaches these tables through the three API roles; the rules
-- of the next migration decide which rows each one sees. Anonymous callers
-- may read, and the rules hide every row from them.
grant usage on schema public to anon, authenticated, service_role;
grant select on
  public.profiles, public.user_public_keys, public.conversations, public.participants,
  public.conversation_read_status, public.messages, public.user_devices
  to anon;
revoke insert, update, delete, truncate on
  public.profiles, public.user_public_keys, public.conversations, public.participants,
  public.conversation_read_status, public.messages, public.user_devices
  from anon;
grant select, insert, update, delete on
  public.profiles, public.user_public_keys, public.conversations, public.participants,
  public.conversation_read_status, public.messages, public.user_devices
  to authenticated, service_role;
