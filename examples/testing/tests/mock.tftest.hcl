# No server: the provider is replaced by a mock that answers every
# zelk_secrets read with these values.
mock_provider "zelk" {
  mock_data "zelk_secrets" {
    defaults = {
      values = {
        DB_HOST     = "db.internal"
        DB_PORT     = "5432"
        DB_USER     = "app"
        DB_PASSWORD = "mock-password"
      }
    }
  }
}

run "builds_the_database_url" {
  command = plan

  assert {
    condition     = output.database_url == "postgres://app:mock-password@db.internal:5432/app"
    error_message = "database_url is not built from the folder's secrets"
  }

  assert {
    condition     = output.database_secret_names == tolist(["DB_HOST", "DB_PASSWORD", "DB_PORT", "DB_USER"])
    error_message = "unexpected secret names"
  }
}
