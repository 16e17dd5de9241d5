terraform {
  required_providers {
    zelk = {
      source = "zelklab/zelk"
    }
  }
}

# Both arguments are optional: each falls back to its environment variable,
# ZELK_ENDPOINT and ZELK_TOKEN.
provider "zelk" {
  endpoint = "https://zelk.example.com"
  token    = var.zelk_token
}

variable "zelk_token" {
  type      = string
  sensitive = true
}
